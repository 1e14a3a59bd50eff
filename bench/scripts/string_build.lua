-- string_build: 300k short strings built by concatenation, upper-cased and padded,
-- scanned for "=", joined with ";" and split again.
local function run(n)
  local parts = {}
  local total = 0
  for i = 0, n - 1 do
    local s = "key" .. i .. "=" .. (i * 7 % 1000)
    s = string.upper(s)
    if #s < 16 then s = string.rep("*", 16 - #s) .. s end
    total = total + #s + (string.find(s, "=", 1, true) - 1)
    parts[#parts + 1] = s
  end
  local joined = table.concat(parts, ";")
  local fields = 0
  for _ in string.gmatch(joined, "[^;]+") do fields = fields + 1 end
  return string.format("string_build %d %d %d", fields, #joined, total)
end

print(run(300000))
