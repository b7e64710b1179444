<?php
// The receiver a user might write instead of vestrel-server, for the
// side-by-side benchmark: PDO SQLite in WAL mode with synchronous FULL,
// the account looked up by login, one INSERT per report. Passwords are kept
// as SHA-256 digests compared in constant time (a per-report Argon2id
// verification would make PHP far slower, and the comparison unfair).
header('Content-Type: text/html');
function answer($code) { header('Content-Length: 1'); echo $code; exit; }
if ($_SERVER['REQUEST_METHOD'] !== 'POST') { http_response_code(405); exit; }
$fields = ['v', 'l', 'p', 'lat', 'lon', 's'];
foreach ($fields as $f) { if (!isset($_POST[$f])) answer('6'); }
if ($_POST['v'] !== '1.1') answer('3');
foreach (['lat', 'lon', 's'] as $f) { if (!is_numeric($_POST[$f])) answer('6'); }
$lat = (float)$_POST['lat']; $lon = (float)$_POST['lon']; $speed = (float)$_POST['s'];
if ($lat < -90 || $lat > 90 || $lon < -180 || $lon > 180 || $speed < 0) answer('6');
try {
    $db = new PDO('sqlite:' . getenv('VESTREL_PHP_DB'), null, null,
                  [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_TIMEOUT => 30]);
    $db->exec('PRAGMA journal_mode=WAL');
    $db->exec('PRAGMA synchronous=FULL');
    $q = $db->prepare('SELECT digest FROM accounts WHERE login = ?');
    $q->execute([$_POST['l']]);
    $row = $q->fetch(PDO::FETCH_NUM);
    $q->closeCursor();  // an open read would make the INSERT fail at once
    if ($row === false) answer('2');
    if (!hash_equals($row[0], hash('sha256', $_POST['p']))) answer('5');
    $i = $db->prepare('INSERT INTO positions (login, received_ms, latitude, longitude, speed, address) VALUES (?, ?, ?, ?, ?, ?)');
    $i->execute([$_POST['l'], (int)(microtime(true) * 1000), $lat, $lon, $speed, $_SERVER['REMOTE_ADDR']]);
    answer('1');
} catch (Exception $e) {
    answer('0');
}
