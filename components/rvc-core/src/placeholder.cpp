// Filled by the component's first modules.
