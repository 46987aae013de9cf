# The whole-language benchmark runs the same programs in Lua 5.4.
pelm_bench_link_lua54(${name})
