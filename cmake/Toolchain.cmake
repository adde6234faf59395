# Debian's 64-bit SPARC cross tools, held to 32-bit V8.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR sparc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CROSS sparc64-linux-gnu-)
set(CMAKE_CXX_COMPILER ${CROSS}g++)
set(CMAKE_ASM_COMPILER ${CROSS}gcc)
set(CMAKE_CXX_FLAGS_INIT "-m32 -mcpu=v8")
set(CMAKE_ASM_FLAGS_INIT "-m32 -mcpu=v8")
