# The layers and what each may include:
#   tivalo_platform_core  text, numbers, errors, kernel, processor, port writers
#   tivalo_platform       event dispatch, error display, sockets, timers, signals
#   tivalo_timing         time-stamp counter and high-resolution timer (core only)
#   tivalo_engine         what runs: server, frames, servos, idle, state (Qt Core)
#   tivalo_app            the window, its error box, the page, the service
#                         report, the options and the program
# A library publishes its headers as links under <build>/layers/<target>/<dir>/,
# <dir> being its folder from the top (app/engine),
# and that tree is the only include root it hands on. A source therefore sees
# the headers of the libraries its target links and no others: an include
# across layers the wrong way (timing/ including "app/Unit1.h") stops the build
# with "No such file or directory".
function(tivalo_layer_headers target)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(root ${CMAKE_BINARY_DIR}/layers/${target})
  # Links of headers that are gone must not linger.
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/${dir})
  foreach(header IN LISTS ARGN)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${dir}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PUBLIC ${root})
endfunction()
