broken ${ 1 + 
and ${ unclosed
