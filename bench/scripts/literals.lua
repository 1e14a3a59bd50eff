-- literals: the same table building in Lua.
local function run(n)
  local items = {}
  local i = 0
  while i < n do
    items[i + 1] = {id = i, pair = {i, i + 1}, name = "item"}
    i = i + 1
  end
  local sum = 0
  i = 0
  while i < n do
    local it = items[i + 1]
    sum = sum + it.id + it.pair[2]
    i = i + 1
  end
  return sum
end

print(string.format("literals %d", run(1000000)))
