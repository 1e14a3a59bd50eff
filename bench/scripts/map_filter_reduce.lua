-- map_filter_reduce: a 1M-element table mapped, filtered and folded with
-- function callbacks, three rounds.
local function map(t, f) local r = {} for i = 1, #t do r[i] = f(t[i], i - 1, t) end return r end
local function filter(t, f)
  local r = {}
  for i = 1, #t do if f(t[i], i - 1, t) then r[#r + 1] = t[i] end end
  return r
end
local function reduce(t, f, acc) for i = 1, #t do acc = f(acc, t[i], i - 1, t) end return acc end

local function run(n)
  local a = {}
  for i = 0, n - 1 do a[#a + 1] = i end
  local total, kept = 0, 0
  for round = 0, 2 do
    local m = map(a, function(x) return x * 3 + round end)
    local f = filter(m, function(x) return x % 2 == 0 end)
    kept = kept + #f
    total = (total + reduce(f, function(acc, x) return (acc + x) % 1000000007 end, 0)) % 1000000007
  end
  return string.format("map_filter_reduce %d %d", kept, total)
end

print(run(1000000))
