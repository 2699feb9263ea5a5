# Shared by the vector-store providers (and usable by any module that needs a file-based vector
# store): the Embedder interface with the embedding clients and the local hash embedding behind
# it, document ids, and the FAISS document store. Not a deliverable; FAISS itself is reached
# through corvantis_stores' flat index.
corvantis_module(NAME provider_support
  SRCS embedder.cpp embedding_clients.cpp hash_embeddings.cpp doc_ids.cpp faiss_store.cpp
  DEPS corvantis_base corvantis_stores corvantis_clients)
