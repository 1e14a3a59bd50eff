-- object_ops: 200k keys inserted into a table, each looked up five times,
-- every tenth one overwritten, and the key count and a sum reported.
local function run(n)
  local o, count = {}, 0
  for i = 0, n - 1 do
    local k = "k" .. i
    if o[k] == nil then count = count + 1 end
    o[k] = i
  end
  local sum = 0
  for round = 1, 5 do
    for i = 0, n - 1 do sum = (sum + o["k" .. i]) % 1000000007 end
  end
  for i = 0, n - 1, 10 do o["k" .. i] = 0 end
  local zero = 0
  for i = 0, n - 1 do if o["k" .. i] == 0 then zero = zero + 1 end end
  return string.format("object_ops %d %d %d", count, sum, zero)
end

print(run(200000))
