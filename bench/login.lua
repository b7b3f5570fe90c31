-- POST /login as each of the 80 members of role "user" in turn, with the
-- right password (stored plainly or as an argon2id hash, as the deployment
-- has it), so every reply is the member's record.
local members = 80
local counter = 0

request = function()
  counter = counter + 1
  local i = counter % members + 1
  local body = string.format('{"name":"member%03d","password":"pw%03d"}', i, i)
  return wrk.format("POST", "/login", {["Content-Type"] = "application/json"}, body)
end
