-- regex_scan: 100k log-like lines tested, scanned for numbers and rewritten
-- with a group replacement (Lua patterns stand in for regular expressions).
local function run(n)
  local hits, found, size = 0, 0, 0
  for i = 0, n - 1 do
    local s = "usera-" .. i .. " took " .. (i % 977) .. "ms at " .. (i * 13 % 10000)
    if string.find(s, "^(%l+)%-(%d+) ") then hits = hits + 1 end
    for _ in string.gmatch(s, "%d+") do found = found + 1 end
    local r = string.gsub(s, "^(%l+)%-(%d+) ", "%2:%1 ", 1)
    size = size + #r
  end
  return string.format("regex_scan %d %d %d", hits, found, size)
end

print(run(100000))
