-- native_methods: 1M turns of five library calls on a table and a string
-- (insert, insert, len, remove, remove).
local insert, remove = table.insert, table.remove

local function run(n)
  local a = {}
  local s = "native"
  local total = 0
  for i = 0, n - 1 do
    insert(a, i)
    insert(a, s:len())
    total = total + remove(a) + remove(a)
  end
  return string.format("native_methods %d %d", #a, total)
end

print(run(1000000))
