# The script value benchmark runs the same vector work in Lua 5.4 too.
pelm_bench_link_lua54(${name})
