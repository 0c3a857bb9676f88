quarnel_bench(nnt bench_nnt.cpp DEPS migrate drovel_writer)
