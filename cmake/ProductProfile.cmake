# Reads the product profile and derives the installer's own identity from it:
# product name = name + " Installer", bundle identifier = appId + ".installer".
file(READ "${OI_PRODUCT_PROFILE}" _profile)
string(JSON OI_PROFILE_NAME GET "${_profile}" name)
string(JSON OI_PROFILE_APP_ID GET "${_profile}" appId)
string(JSON OI_PROFILE_APP GET "${_profile}" app)
string(JSON OI_PROFILE_BRAND GET "${_profile}" brand)
string(JSON OI_PROFILE_BUSINESS GET "${_profile}" business)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${OI_PRODUCT_PROFILE}")

set(OI_PRODUCT_NAME "${OI_PROFILE_NAME} Installer")
set(OI_BUNDLE_IDENTIFIER "${OI_PROFILE_APP_ID}.installer")
set(OI_VERSION "${PROJECT_VERSION}")
set(OI_BUNDLE_DIR "${CMAKE_BINARY_DIR}/${OI_PRODUCT_NAME}.app")
set(OI_BUNDLE_MACOS_DIR "${OI_BUNDLE_DIR}/Contents/MacOS")
set(OI_ICON_DIR "${CMAKE_SOURCE_DIR}/src/resources/${OI_PROFILE_BUSINESS}/${OI_PROFILE_APP}/${OI_PROFILE_BRAND}")

set(OI_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/product_config.h.in" "${OI_GENERATED_DIR}/product_config.h" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/cmake/settings.cpp.in" "${OI_GENERATED_DIR}/settings.cpp" @ONLY)
