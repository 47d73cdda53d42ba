VERSION { V1 { global: *; }; }
