package c

xs := [x | x := input.items[_]; x.size > 10]
names := {n | some item in input.items; n := lower(item.name)}
by_name := {item.name: item | item := input.items[_]}
nested := [[y | y := x * 2] | some x in [1, 2.5, -3e2, .5]]
ok if count(xs) == 0 with input.items as []
esc := "tab\tquote\"unicode\u00e9\ud83d\ude00"
raw := `raw \n text`
