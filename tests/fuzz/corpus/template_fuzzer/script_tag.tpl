list: ${
  let s = ""
  for i in 0..3 { s = s + i }
  return s
}$ end
