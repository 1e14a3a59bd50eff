-- globals_loop: the same loop over Lua globals.
s = 0
i = 0
while i < 5000000 do
  s = (s + i * 3 + i % 7) % 1000000007
  i = i + 1
end
print(string.format("globals %d", s))
