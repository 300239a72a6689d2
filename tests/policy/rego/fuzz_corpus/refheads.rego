package test

p[q].r := i if q := ["a", "b", "c"][i]

a.b.c := "d"

a.b.g contains x if some x in numbers.range(1, 3)

f(x) := y if {
	y := x + 1
} else := 0

every_ok if every k, v in {"a": 1} { k == "a"; v > 0 }
