# Build for big-endian mips on musl (see linux-musl.cmake).
set(MRVN_TRIPLET mips-linux-gnu)
set(MRVN_PROCESSOR mips)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
