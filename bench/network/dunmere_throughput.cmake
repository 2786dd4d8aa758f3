# The daemon's request throughput over loopback with several clients at once, on a fake card layer.
if(TARGET dunmere_service)
    add_executable(bench_dunmere_throughput ${CMAKE_CURRENT_LIST_DIR}/dunmere_throughput.cpp)
    target_include_directories(bench_dunmere_throughput PRIVATE ${PROJECT_SOURCE_DIR}/tests/service)
    target_link_libraries(bench_dunmere_throughput PRIVATE dunmere_service benchmark::benchmark Threads::Threads)
    quillon_warnings(bench_dunmere_throughput)
endif()
