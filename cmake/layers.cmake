# One library per folder, and a header is reachable only through a declared
# dependency. There is no include path that covers the whole source tree:
# each library gets a private include root that holds a single link, named
# after its folder, to that folder. "config/config.h" therefore resolves only
# in targets that link brimvale_config, directly or through a PUBLIC link, and
# an include that runs against the declared graph fails to compile.

# brimvale_layer(TARGET FOLDER [ROOT]): TARGET's headers become reachable as
# "FOLDER/x.h" for TARGET and everything that links it. ROOT is the directory
# that holds FOLDER (src/ unless given).
function(brimvale_layer target folder)
  set(parent ${PROJECT_SOURCE_DIR}/src)
  if(ARGC GREATER 2)
    set(parent ${ARGV2})
  endif()
  set(root ${PROJECT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${parent}/${folder} ${root}/${folder} SYMBOLIC)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()
