-- Joined before every scenario's script by the driver. wrk itself counts
-- only statuses of 400 and more as failures, so a scenario answering 301 or
-- 304 would look clean: every reply's status is compared with the expected
-- one (the first argument after "--", default 200), and the first reply of
-- the first thread is written to the file named by the second, for the
-- driver to check its body. done() prints the count of other replies.
local threads = {}
-- Globals: done() reads them from each thread with thread:get().
others = 0
replies = 0

function setup(thread)
  table.insert(threads, thread)
  thread:set("thread_number", #threads)
end

function init(args)
  expected_status = tonumber(args[1] or "200")
  body_path = args[2]
end

response = function(status, headers, body)
  replies = replies + 1
  if status ~= expected_status then others = others + 1 end
  if replies == 1 and thread_number == 1 and body_path then
    local f = io.open(body_path, "wb")
    f:write(body)
    f:close()
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("others") end
  io.write(string.format("unexpected replies: %d\n", total))
end
