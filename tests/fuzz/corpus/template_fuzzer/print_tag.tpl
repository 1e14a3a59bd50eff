${
print "a"
}$${ {"k": 1}.k }${x}