# The layers bench reads the demo's layers and effect files from the source tree.
target_compile_definitions(${name} PRIVATE PELM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
