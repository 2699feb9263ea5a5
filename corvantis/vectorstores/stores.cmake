# Store factories and bases: vector-store and fact-graph interfaces and factories, memory types,
# health models and the FAISS flat index (FAISS is linked here only).
corvantis_module(NAME stores
  SRCS base.cpp factory.cpp flat_index.cpp
       ../kgraph/base.cpp ../kgraph/factory.cpp
       ../agents/memory/types.cpp
       ../health/models.cpp
  DEPS corvantis_base corvantis_config
  PRIVATE_DEPS faiss ${CMAKE_DL_LIBS})
