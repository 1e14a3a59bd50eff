# TPL
Hello ${name}!
