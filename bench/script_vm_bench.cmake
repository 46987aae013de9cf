# The script VM benchmark runs its loop and its native call in Lua 5.4 too.
pelm_bench_link_lua54(${name})
