# The sanitize configuration: AddressSanitizer and UndefinedBehaviorSanitizer,
# every finding fatal so a test cannot pass over one.
option(QUILLO_SANITIZE "build with ASan and UBSan" OFF)
option(QUILLO_TSAN "build with ThreadSanitizer" OFF)
if(QUILLO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(QUILLO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
