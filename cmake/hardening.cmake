# The hardening that Debian gives its own programs (dpkg-buildflags with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all, and what its newer releases add:
# stack-clash and control-flow protection), set here so that every build of
# the tool has it without dpkg-dev: a plain `cmake -DCMAKE_BUILD_TYPE=Release`,
# the Debian package, the developer's build and the static executable alike.
# Root runs the tool on what users prepared; an overflow that slipped past the
# tests should end the program, not serve whoever wrote the input.
#
# Each flag is tried with the compiler (and linker) first: one that lacks it,
# another architecture's or an older one, builds without that flag. The
# checks' results are cached; `cmake --fresh` asks again.
#
# Read with the compiler's own defaults: Debian's GCC makes PIE already, and
# another distribution's may define _FORTIFY_SOURCE itself.
include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

# kelvarix_try_compile_option(FLAG): FLAG on every target, if the compiler
# takes it. The variable names the flag, so that a cached answer stays with it.
function(kelvarix_try_compile_option flag)
  string(MAKE_C_IDENTIFIER "KELVARIX_CXX_HAS${flag}" has_flag)
  check_cxx_compiler_flag("${flag}" ${has_flag})
  if(${has_flag})
    add_compile_options("${flag}")
  endif()
endfunction()

# kelvarix_try_link_option(FLAG): FLAG on every link, if the linker takes it.
function(kelvarix_try_link_option flag)
  string(MAKE_C_IDENTIFIER "KELVARIX_LINK_HAS${flag}" has_flag)
  check_linker_flag(CXX "${flag}" ${has_flag})
  if(${has_flag})
    add_link_options("${flag}")
  endif()
endfunction()

# A canary in each function with an array or an address taken: an overrun
# of the stack ends the program before the function returns through it.
kelvarix_try_compile_option(-fstack-protector-strong)
# A large or variable stack frame is probed page by page, so it cannot jump
# over the guard page into another mapping.
kelvarix_try_compile_option(-fstack-clash-protection)
# Indirect branches only to marked targets, returns checked against a shadow
# stack where the processor has them (x86's CET); on arm64 the same job is
# done by branch protection. Each compiler takes only its target's flag.
kelvarix_try_compile_option(-fcf-protection=full)
kelvarix_try_compile_option(-mbranch-protection=standard)
# A format string that is not a literal and has no arguments is an error,
# as in Debian's flags (the check needs -Wformat, which -Wall holds too).
set(CMAKE_REQUIRED_FLAGS -Wformat)
check_cxx_compiler_flag(-Werror=format-security KELVARIX_CXX_HAS_Werror_format_security)
unset(CMAKE_REQUIRED_FLAGS)
if(KELVARIX_CXX_HAS_Werror_format_security)
  add_compile_options(-Wformat -Werror=format-security)
endif()

# Calls such as memcpy and read checked against the sizes the compiler knows.
# It needs the optimizer: without it glibc warns (an error with warnings as
# errors), so a Debug build goes without. Where the compiler or
# CMAKE_CXX_FLAGS already define it (a packager's flags, another
# distribution's compiler), that level stands: a second definition would
# warn too.
set(CMAKE_REQUIRED_FLAGS -O2)
check_cxx_source_compiles("
#ifdef _FORTIFY_SOURCE
#error defined already
#endif
int main() { return 0; }" KELVARIX_FORTIFY_NOT_PREDEFINED)
unset(CMAKE_REQUIRED_FLAGS)
if(KELVARIX_FORTIFY_NOT_PREDEFINED)
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
endif()

# Position-independent, so that the program's own code lands at a random
# address too. The static executable is linked as a static PIE instead, where
# the toolchain can (CMakeLists.txt).
kelvarix_try_compile_option(-fPIE)
if(NOT KELVARIX_STATIC)
  kelvarix_try_link_option(-pie)
endif()
# The relocations resolved at start and then made read-only: no table of
# function pointers is left writable for an overflow to aim at.
kelvarix_try_link_option(LINKER:-z,relro)
kelvarix_try_link_option(LINKER:-z,now)
