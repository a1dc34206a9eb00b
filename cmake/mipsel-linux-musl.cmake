# Build for mipsel on musl (see linux-musl.cmake).
set(MRVN_TRIPLET mipsel-linux-gnu)
set(MRVN_PROCESSOR mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
