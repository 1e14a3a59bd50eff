-- sort_text: 1M pseudo-random ints (Park-Miller generator, some negative)
-- sorted by their decimal text (each text made once), then the order folded
-- into a hash.
local function run(n)
  local a = {}
  local x = 42
  for i = 1, n do
    x = x * 16807 % 2147483647
    a[#a + 1] = (x % 3 == 0) and -x or x
  end
  local keyed = {}
  for i = 1, n do keyed[i] = { tostring(a[i]), i, a[i] } end
  table.sort(keyed, function(p, q)
    if p[1] ~= q[1] then return p[1] < q[1] end
    return p[2] < q[2]
  end)
  local h = 0
  for i = 1, n do
    a[i] = keyed[i][3]
    h = (h * 31 + a[i] + 2147483647) % 1000000007
  end
  return string.format("sort_text %d %d %d %d", #a, a[1], a[n], h)
end

print(run(1000000))
