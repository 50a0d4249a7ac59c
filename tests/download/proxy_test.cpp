// proxy tests follow
