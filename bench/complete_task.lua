-- POST /completeTask for every member and activity in turn. A failed write
-- answers 304, which the status check counts.
local members, activities = 100, 20
local counter = 0

request = function()
  counter = counter + 1
  local uid = counter % members + 1
  local tid = counter % activities + 1
  local body = string.format(
    '{"uid":%d,"tid":%d,"time":"2024-05-01 12:%02d:%02d","pointsGained":%d}',
    uid, tid, counter % 60, counter % 59, tid)
  return wrk.format("POST", "/completeTask", {["Content-Type"] = "application/json"}, body)
end
