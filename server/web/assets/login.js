'use strict';
// The login form, sent by fetch so that a refusal is shown on the page.
document.addEventListener('DOMContentLoaded', function () {
  const form = document.getElementById('login-form');
  const message = document.getElementById('login-error');
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    message.textContent = '';
    fetch('/api/login', {
      method: 'POST',
      body: new URLSearchParams(new FormData(form)),
      credentials: 'same-origin',
      headers: {Accept: 'application/json'}
    }).then(function (response) {
      if (response.ok) {
        window.location.assign('/');
        return undefined;
      }
      return response.json().then(function (reply) {
        message.textContent = reply.error || 'Login failed.';
      }, function () {
        message.textContent = 'Login failed (' + response.status + ').';
      });
    }).catch(function () {
      message.textContent = 'The server cannot be reached.';
    });
  });
});
