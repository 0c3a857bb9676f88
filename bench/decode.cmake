quarnel_bench(decode bench_decode.cpp DEPS drovelkit)
