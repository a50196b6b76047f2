# symbols, system colours, desktop entries
