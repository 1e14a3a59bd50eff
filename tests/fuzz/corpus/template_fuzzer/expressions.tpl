<p>${ 1 + 2 }</p>
<p>${"x"} ${null} ${empty} ${true} ${3.5}</p>
