# The churn bench copies the demo's data directory from the source tree.
target_compile_definitions(${name} PRIVATE PELM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
