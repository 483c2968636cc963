// Filled by the first platform layers.
