quarnel_bench(wire bench_wire.cpp DEPS wire llhist)
