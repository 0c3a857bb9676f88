quarnel_bench(wire bench_wire.cpp DEPS drovelkit_plix plix_fbs llhist)
