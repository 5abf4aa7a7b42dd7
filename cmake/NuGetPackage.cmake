# The NuGet package, for Visual Studio projects that add their build tools as packages: both
# executables under tools/ (x64 and x86), the MSBuild targets, and build/Tagsmith.targets and
# build/native/Tagsmith.targets, which NuGet imports into .NET and C++ projects and which point
# the targets at the executables in the package.
#   cmake -DX64=build/mingw-x64 -DX86=build/mingw-x86 [-DOUTPUT_DIR=build] -P cmake/NuGetPackage.cmake
# makes <OUTPUT_DIR>/Tagsmith.<version>.nupkg, the version as project() has it.
# Two packagings of one commit give the same bytes (see FixedTimeZip.cmake).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/FixedTimeZip.cmake")
set(source "${CMAKE_CURRENT_LIST_DIR}/..")
file(STRINGS "${source}/CMakeLists.txt" project REGEX "^project\\(Tagsmith VERSION")
string(REGEX MATCH "VERSION ([0-9.]+)" project "${project}")
set(version "${CMAKE_MATCH_1}")
if(NOT OUTPUT_DIR)
  set(OUTPUT_DIR build)
endif()
get_filename_component(OUTPUT "${OUTPUT_DIR}/Tagsmith.${version}.nupkg" ABSOLUTE)
message(STATUS "making ${OUTPUT}")
set(stage "${OUTPUT}.stage")
file(REMOVE_RECURSE "${stage}")

# Each executable as the build installs it with --strip (the build's own strip, as the Windows zip
# has it): the symbols and debug sections would more than double its size.
foreach(arch IN ITEMS x64 x86)
  string(TOUPPER "${arch}" build)
  if(NOT EXISTS "${${build}}/tagsmith.exe")
    message(FATAL_ERROR "no tagsmith.exe in '${${build}}': build the mingw-${arch} preset first")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" --install "${${build}}" --prefix "${stage}/install-${arch}" --strip
                  RESULT_VARIABLE status OUTPUT_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "installing the ${arch} build failed")
  endif()
  file(MAKE_DIRECTORY "${stage}/tools/${arch}")
  file(COPY_FILE "${stage}/install-${arch}/bin/tagsmith.exe" "${stage}/tools/${arch}/tagsmith.exe")
  file(REMOVE_RECURSE "${stage}/install-${arch}")
endforeach()
file(GLOB targets "${source}/msbuild/*")  # the targets
file(COPY ${targets} "${source}/README.md" "${source}/LICENSE" DESTINATION "${stage}/tools")

# What NuGet imports: the executable for the build machine, then the targets themselves.
set(import [=[<?xml version="1.0" encoding="utf-8"?>
<!-- Imported by NuGet: Tagsmith's targets, with the executable from this package. -->
<Project xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <PropertyGroup>
    <TagsmithExe Condition="'$(TagsmithExe)' == '' and '$(PROCESSOR_ARCHITECTURE)' == 'x86' and '$(PROCESSOR_ARCHITEW6432)' == ''">$(MSBuildThisFileDirectory)@TOOLS@/x86/tagsmith.exe</TagsmithExe>
    <TagsmithExe Condition="'$(TagsmithExe)' == ''">$(MSBuildThisFileDirectory)@TOOLS@/x64/tagsmith.exe</TagsmithExe>
  </PropertyGroup>
  <Import Project="$(MSBuildThisFileDirectory)@TOOLS@/Tagsmith.targets" />
</Project>
]=])
string(REPLACE "@TOOLS@" "../tools" managed "${import}")
string(REPLACE "@TOOLS@" "../../tools" native "${import}")
file(WRITE "${stage}/build/Tagsmith.targets" "${managed}")
file(WRITE "${stage}/build/native/Tagsmith.targets" "${native}")

file(WRITE "${stage}/Tagsmith.nuspec" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<package xmlns=\"http://schemas.microsoft.com/packaging/2011/08/nuspec.xsd\">
  <metadata>
    <id>Tagsmith</id>
    <version>${version}</version>
    <title>Tagsmith</title>
    <authors>The Tagsmith developers</authors>
    <license type=\"expression\">MIT</license>
    <requireLicenseAcceptance>false</requireLicenseAcceptance>
    <developmentDependency>true</developmentDependency>
    <description>Stamps a build number into text files (version headers, .rc files, AssemblyInfo) before every build: list the files as TagsmithStamp items with their Rules and Output.</description>
    <tags>build-number version stamp msbuild native</tags>
  </metadata>
</package>
")
# The parts every package has as an Open Packaging Conventions file, which older NuGet clients read.
file(WRITE "${stage}/[Content_Types].xml" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\" /><Default Extension=\"nuspec\" ContentType=\"application/octet\" /><Default Extension=\"targets\" ContentType=\"application/octet\" /><Default Extension=\"exe\" ContentType=\"application/octet\" /><Default Extension=\"md\" ContentType=\"application/octet\" /><Default Extension=\"rules\" ContentType=\"application/octet\" /><Default Extension=\"in\" ContentType=\"application/octet\" /><Default Extension=\"\" ContentType=\"application/octet\" /></Types>
")
file(WRITE "${stage}/_rels/.rels" "<?xml version=\"1.0\" encoding=\"utf-8\"?>
<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Type=\"http://schemas.microsoft.com/packaging/2010/07/manifest\" Target=\"/Tagsmith.nuspec\" Id=\"R0\" /></Relationships>
")

file(REMOVE "${OUTPUT}")
file(GLOB_RECURSE parts RELATIVE "${stage}" "${stage}/*")
fixed_time_zip(OUTPUT "${OUTPUT}" BASE "${stage}" PATHS ${parts})
file(REMOVE_RECURSE "${stage}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "making ${OUTPUT} failed")
endif()
