# Build for x86_64 on musl (see linux-musl.cmake).
set(MRVN_TRIPLET x86_64-linux-gnu)
set(MRVN_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
