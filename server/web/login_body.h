// The login and password of a login request's body, JSON or a form, read
// without copies: each value is decoded straight into its one string,
// reserved whole beforehand, so that no piece of a password is left in
// memory handed back unwiped. The caller wipes the body and the results.
#pragma once

#include <string>

// 1 and both values when the body (`contentType` application/json: an
// object with the two as strings; else a form) holds each exactly once.
int ReadLoginBody(const std::string& contentType, const std::string& body, std::string* login,
                  std::string* password);
