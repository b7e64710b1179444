-- wrk sends reports as a fleet of devices does, beside report_load: the
-- bytes of a device's request (HTTP/1.0, lines ended by LF alone, no Host
-- line), so every server closes after its reply and wrk opens a new
-- connection for each report. Report k is sent by device k mod DEVICES, as
-- report_load numbers them, and each carries a position of its own. With
-- WRK_INSTANCES=N and WRK_INDEX=I (one wrk for each of N instances of one
-- server), only the devices whose number is I mod N report, as a device
-- keeps to one instance.
--
--   WRK_DEVICES=10000 WRK_PREFIX=dev WRK_PASSWORD=pw WRK_THREADS=8 \
--     wrk -t 8 -c 256 -d 10 --latency -s bench/report_wrk.lua http://127.0.0.1:PORT/
--
-- The password comes from the environment, not the command line. At the end
-- it prints one line: wrk_result requests=N code1=N other=N errors=N
-- seconds=S p50_ms=A p99_ms=B max_ms=C. wrk's latency starts when the
-- request is written, after the connection is made (report_load's starts
-- before it connects).

local devices = tonumber(os.getenv("WRK_DEVICES") or "10000")
local prefix = os.getenv("WRK_PREFIX") or "dev"
local password = os.getenv("WRK_PASSWORD") or "secret"
local instances = tonumber(os.getenv("WRK_INSTANCES") or "1")
local index = tonumber(os.getenv("WRK_INDEX") or "0")
-- The devices of this instance: index, index + instances, ...
local mine = math.floor((devices - index + instances - 1) / instances)

-- application/x-www-form-urlencoded, as the device encodes its fields.
local function encode(text)
  return (string.gsub(text, "[^%w%-%._~]", function(c)
    if c == " " then return "+" end
    return string.format("%%%02X", string.byte(c))
  end))
end

-- Up to 8 significant digits and no exponent, as the device prints them.
local function number(value)
  local text = string.format("%.8g", value)
  if string.find(text, "e") then text = string.format("%.7f", value) end
  return text
end

local threads = {}
local count = 0

function setup(thread)
  thread:set("first", count)
  count = count + 1
  table.insert(threads, thread)
end

function init(args)
  next_report = first
  step = tonumber(os.getenv("WRK_THREADS") or "1")
  code1 = 0
  other = 0
  encoded_password = encode(password)
end

function request()
  local k = next_report
  next_report = next_report + step
  local device = index + instances * (k % mine)
  local round = math.floor(k / mine)
  local body = "v=1.1&l=" .. encode(prefix .. device) .. "&p=" .. encoded_password ..
    "&lat=" .. number(-80 + (device % 160000) * 0.001) ..
    "&lon=" .. number(-179 + (round % 3500000) * 0.0001) ..
    "&s=" .. number((device % 50) * 0.5)
  return "POST http://localhost/soft/vestrel/Receiver.php HTTP/1.0\n" ..
    "Accept: text/html\nContent-Type: application/x-www-form-urlencoded\n" ..
    "Content-Length: " .. #body .. "\n\n" .. body
end

function response(status, headers, body)
  if status == 200 and body == "1" then
    code1 = code1 + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local ones, others = 0, 0
  for _, thread in ipairs(threads) do
    ones = ones + thread:get("code1")
    others = others + thread:get("other")
  end
  local e = summary.errors
  io.write(string.format(
    "wrk_result requests=%d code1=%d other=%d errors=%d seconds=%.3f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f\n",
    summary.requests, ones, others, e.connect + e.read + e.write + e.timeout,
    summary.duration / 1e6, latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    latency.max / 1000))
end
