quarnel_bench(topology bench_topology.cpp DEPS drovelkit OpenSSL::Crypto)
