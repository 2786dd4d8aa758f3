# The loopback round trip that bench/network/remote_vs_local.sh sets beside the remote runs.
add_executable(quillon-bench-loopback ${CMAKE_CURRENT_LIST_DIR}/LoopbackRoundTrip.cpp)
target_link_libraries(quillon-bench-loopback PRIVATE Threads::Threads)
quillon_warnings(quillon-bench-loopback)
