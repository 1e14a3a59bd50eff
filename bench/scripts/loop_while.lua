-- loop_while: the same while loop in Lua.
local function run(n)
  local s = 0
  local i = 0
  while i < n do
    s = (s + i * 3 + i % 7) % 1000000007
    i = i + 1
  end
  return s
end

print(string.format("loop %d", run(10000000)))
