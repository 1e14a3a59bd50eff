-- arith: the same mixed arithmetic in Lua.
local function run(n)
  local acc = 0.0
  local ints = 0
  local i = 1
  while i <= n do
    local x = i * 1.5 - (i % 3)
    if x > 1000.0 and i % 2 == 0 then
      acc = acc + x / 7
    else
      acc = acc - x / 11
    end
    ints = (ints + (i * i) % 97 - (i & 15)) % 1000003
    i = i + 1
  end
  return ints, acc > 0
end

local ints, positive = run(5000000)
print(string.format("arith [%d,%s]", ints, tostring(positive)))
