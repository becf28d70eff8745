# Install rules of the desktop window, included from this folder's
# CMakeLists.txt. livekeep-cli installs itself from src/cli.
include(GNUInstallDirs)

install(TARGETS livekeep RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/livekeep.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

set(livekeep_icon_svg ${CMAKE_CURRENT_SOURCE_DIR}/resources/app-idle.svg)
set(livekeep_icon_dir ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${livekeep_icon_svg}
        DESTINATION ${livekeep_icon_dir}/scalable/apps RENAME livekeep.svg)

# Bitmap sizes of the same icon, drawn at build time by a small Qt helper.
# The helper must run on the build machine, so a cross build installs the
# scalable icon only.
if(CMAKE_CROSSCOMPILING)
  return()
endif()

add_executable(livekeep_render_icon ${CMAKE_CURRENT_SOURCE_DIR}/tools/render_icon.cpp)
target_link_libraries(livekeep_render_icon PRIVATE Qt6::Gui Qt6::Svg)
set_target_properties(livekeep_render_icon PROPERTIES AUTOMOC OFF)

set(livekeep_icon_pngs)
foreach(size IN ITEMS 16 24 32 48 64 128 256)
  set(png ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}/livekeep.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:livekeep_render_icon> ${livekeep_icon_svg} ${size} ${png}
    DEPENDS livekeep_render_icon ${livekeep_icon_svg}
    COMMENT "Rendering the ${size}x${size} program icon"
    VERBATIM)
  list(APPEND livekeep_icon_pngs ${png})
  install(FILES ${png} DESTINATION ${livekeep_icon_dir}/${size}x${size}/apps)
endforeach()

add_custom_target(livekeep_icons ALL DEPENDS ${livekeep_icon_pngs})
# Building the window alone still leaves everything its install step needs.
add_dependencies(livekeep livekeep_icons)
