# The cost of TLS through the daemon: per APDU and per connection, against the plain protocol, on a fake card.
if(TARGET dunmere_service AND TARGET quillon_cardaccess)
    add_executable(bench_dunmere_tls ${CMAKE_CURRENT_LIST_DIR}/dunmere_tls.cpp)
    target_include_directories(bench_dunmere_tls PRIVATE ${PROJECT_SOURCE_DIR}/tests/service
        ${PROJECT_SOURCE_DIR}/tests/support)
    target_link_libraries(bench_dunmere_tls PRIVATE dunmere_service quillon_cardaccess benchmark::benchmark
        Threads::Threads)
    quillon_warnings(bench_dunmere_tls)
endif()
