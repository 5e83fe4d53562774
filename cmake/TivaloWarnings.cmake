# The warnings every target of the project is built with, in one place.
#
# -Wall -Wextra, and beyond them only warnings that point at real faults here:
#   -Wshadow              a local that hides a member or an outer variable
#                         (handlers, lambdas and settings share many names)
#   -Wnon-virtual-dtor    a polymorphic class deleted through its interface
#   -Woverloaded-virtual  an override that misses its base by a parameter
# CONVERSION adds -Wconversion: in the program a silently narrowed count, rate,
# width or port byte is a wrong pulse. Tests and the benchmark leave it out:
# their arithmetic on small literal values would only collect casts. Clang
# counts signedness changes as conversions too; GCC's reading is kept.
option(TIVALO_WERROR "Treat compiler warnings as errors" OFF)

function(tivalo_target_warnings target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CONVERSION" "" "")
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual)
  if(arg_CONVERSION)
    target_compile_options(${target} PRIVATE -Wconversion
      $<$<CXX_COMPILER_ID:Clang>:-Wno-sign-conversion>)
  endif()
  if(TIVALO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
