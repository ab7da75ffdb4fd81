# Toolchain for the Windows x64 kernel image: clang for x86_64-pc-windows-msvc,
# freestanding, and lld-link, on any host. Nothing of the Windows SDK or driver
# kit is used; the kernel's interfaces come from platform/, the import
# libraries from the .def files of package/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(ZETRO_WINDOWS_TARGET x86_64-pc-windows-msvc)
find_program(ZETRO_CLANG NAMES clang clang-14 REQUIRED)
find_program(ZETRO_CLANGXX NAMES clang++ clang++-14 REQUIRED)
set(CMAKE_C_COMPILER ${ZETRO_CLANG})
set(CMAKE_CXX_COMPILER ${ZETRO_CLANGXX})
set(CMAKE_C_COMPILER_TARGET ${ZETRO_WINDOWS_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${ZETRO_WINDOWS_TARGET})

find_program(ZETRO_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
find_program(ZETRO_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
find_program(ZETRO_LLVM_AR NAMES llvm-ar llvm-ar-14 REQUIRED)
set(CMAKE_AR ${ZETRO_LLVM_AR})
set(CMAKE_LINKER ${ZETRO_LLD_LINK})

# There is no C library or Windows SDK to link programs against: the compiler
# checks build static libraries only.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# No C runtime library is named in the objects.
set(CMAKE_MSVC_RUNTIME_LIBRARY "")
