-- POST /completeTask for every member and activity in turn. Counts the
-- replies whose status is not 200 (a failed write answers 304, which wrk
-- itself would count as a success) and prints them for the driver.
local members, activities = 100, 20
local counter = 0
local threads = {}
-- A global: done() reads it from each thread with thread:get().
others = 0

function setup(thread)
  table.insert(threads, thread)
end

request = function()
  counter = counter + 1
  local uid = counter % members + 1
  local tid = counter % activities + 1
  local body = string.format(
    '{"uid":%d,"tid":%d,"time":"2024-05-01 12:%02d:%02d","pointsGained":%d}',
    uid, tid, counter % 60, counter % 59, tid)
  return wrk.format("POST", "/completeTask", {["Content-Type"] = "application/json"}, body)
end

response = function(status, headers, body)
  if status ~= 200 then others = others + 1 end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("others") end
  io.write(string.format("not-200 replies: %d\n", total))
end
