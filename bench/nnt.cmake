quarnel_bench(nnt bench_nnt.cpp DEPS engine drovel_writer)
